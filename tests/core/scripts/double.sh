# Prints twice the value given after --value.
echo $(($2 * 2))
